"""Running a job on a Dask cluster: every partition's worker writes its own parts.

An input is cut into partitions: a gzip file is one partition (a gzip stream
can only be read from its start), a plain file is cut into byte blocks of whole
lines (a block holds the lines that *start* inside its byte range; a block in
which no line starts is dropped). Each partition's task reads its lines on the
worker, runs the job and writes its part, its failures and (audit with a
report) its contradictions, then a small "done" record of its counts.

A job that reads FASTA or FASTQ records as well as tables (the reads path) is
given as one job per kind of input; each file's kind is told by its content.
A block of reads holds the records whose first line starts in its range, the
last one read on past the range's end, record starts found by the reads' own rule
(`readers.record_start`, over data from a few lines before the block) and the
block cut into chunks by the one-process reader. A block in which no record starts
is dropped.

Every run has a staging area `OUT/.velm-markup-<run>/` holding its plan (the
inputs with their sizes and version keys, the job's fingerprint, the
partitions) and the done records. Part names are derived from the partition's
source and byte range, so a partition always gets the same name: `--resume`
reads the plan of an interrupted run, checks the inputs have not changed, and
runs only the partitions without a done record.

Where the files go depends on the filesystem:

* a local or shared filesystem (rename exists): a partition writes its files
  into the staging area, each under a temporary name renamed when complete;
  the commit moves them to `OUT/part-00000.tsv.gz` (or `.parquet`), ...,
  `FAILURES/part-00000.tsv`, `REPORT/part-00000.tsv`;
* any other fsspec filesystem (an object store: no rename): a partition writes
  its files straight under a prefix of its run, `OUT/run-<run>/part-...`,
  each one object written whole.

Either way the `OUT/_SUCCESS` manifest is written last and names exactly the
parts of the run, in input order, with their counts; it is the only commit
marker, and readers trust only the parts it names. A committed run removes an
earlier run's parts and the staging areas of interrupted runs. A run that fails
removes its staging area and its parts, unless the failure can be resumed (a failure
of the cluster or its storage, not of the inputs: the scheduler lost, workers that die
on every try or cannot write, an object store that stopped answering, or the client
interrupted): then they stay for `--resume`.

The jobs travel as a task the scheduler can run again, so a run outlives every worker
it started with (`tasks`); a partition whose worker cannot write is tried on others;
an object store's transient errors are retried with backoff (`store`).

Failure line numbers are physical lines of the part's source file (the
manifest names it), exact for block partitions too: a first pass counts the
line starts of every block, and each block starts numbering where the blocks
before it end.

Inputs can be any path or URL fsspec reads, and globs of them (`*`, `?`,
`[...]`, `**`), expanded in name order.

`write_bag` does the same for a `dask.bag` whose partitions hold the data lines
of one table, for users who build their own graphs.
"""

from .bag import write_bag
from .client import SchedulerLost, connect, disconnect, has_dashboard
from .files import BLOCKSIZE, MANIFEST, MIN_BLOCKSIZE, filesystem
from .layout import Outputs, Place, output_layout
from .partitions import Partition, auto_blocksize, count_lines, partitions, read_partition
from .resume import CannotResume, fingerprint
from .runner import run
from .staging import abandon, commit, prepare
from .store import StoreUnavailable
from .tasks import Resumable
from .worker import PartResult, write_part

__all__ = [
    "BLOCKSIZE",
    "MANIFEST",
    "MIN_BLOCKSIZE",
    "CannotResume",
    "Outputs",
    "PartResult",
    "Resumable",
    "StoreUnavailable",
    "Partition",
    "Place",
    "SchedulerLost",
    "abandon",
    "auto_blocksize",
    "commit",
    "connect",
    "count_lines",
    "disconnect",
    "filesystem",
    "fingerprint",
    "has_dashboard",
    "output_layout",
    "partitions",
    "prepare",
    "read_partition",
    "run",
    "write_bag",
    "write_part",
]
