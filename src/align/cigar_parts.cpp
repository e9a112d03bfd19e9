/*
 * Splits the text into operations, peels S and N off both ends and reads what remains as the body.
 * The bounds first and last, found before any part is filled, decide which operations go to the
 * lead, the body and the tail. A false from any step turns the whole result into nullopt, so
 * half-filled parts never reach the caller.
 */
#include "align/cigar_parts.hpp"

#include <vector>

namespace markup::align {
namespace {

struct Op {
    std::string_view count;  ///< the digits as written
    std::int64_t n = 0;
    char op = 0;
};

bool is_op(char ch) {
    return std::string_view("MIDNSHP=X").find(ch) != std::string_view::npos;
}

bool ops_of(std::string_view text, std::vector<Op>& ops) {
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t from = i;
        std::int64_t n = 0;
        for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
            n = n * 10 + (text[i] - '0');
            // Tested after each digit, so n is at most 2^40 before the next multiplication and no
            // digit string can overflow it.
            if (n > kMaxCigarLetters) return false;
        }
        if (i == from || i == text.size() || !is_op(text[i])) return false;
        ops.push_back(Op{text.substr(from, i - from), n, text[i]});
        ++i;
    }
    return true;
}

// Counts summed, none past kMaxCigarLetters (each is at most that, so no overflow).
bool add(std::int64_t& sum, std::int64_t n) {
    sum += n;
    return sum <= kMaxCigarLetters;
}

// Sets the optional even when n is 0, so a trailing 0S gives 0 rather than none.
bool add(std::optional<std::int64_t>& sum, std::int64_t n) {
    std::int64_t value = sum.value_or(0);
    const bool ok = add(value, n);
    sum = value;
    return ok;
}

bool read_lead(const std::vector<Op>& ops, std::size_t first, CigarParts& out) {
    bool seen_s = false;
    bool n_first = false;
    for (std::size_t k = 0; k < first; ++k) {
        const bool s = ops[k].op == 'S';
        if (!add(s ? out.lead_s : out.lead_n, ops[k].n)) return false;
        n_first = n_first || (!s && !seen_s);
        seen_s = seen_s || s;
    }
    out.n_first = n_first && out.lead_s > 0 && out.lead_n > 0;
    return true;
}

// For 2D5=1X3I4M1D, lead_d is 2, trail_d 1, matches 5, body 6M3I4M and body_m 10.
bool read_body(const std::vector<Op>& ops, std::size_t first, std::size_t last, CigarParts& out) {
    std::int64_t matches = 0;
    for (std::size_t k = first; k < last; ++k) {
        out.eq_x = out.eq_x || ops[k].op == '=' || ops[k].op == 'X';
        if (ops[k].op == '=' && !add(matches, ops[k].n)) return false;
    }
    if (out.eq_x) out.matches = matches;
    // Takes one D per edge; a body that is a single D counts as leading only.
    if (first < last && ops[first].op == 'D') out.lead_d = ops[first++].n;
    if (first < last && ops[last - 1].op == 'D') out.trail_d = ops[--last].n;
    // With -1 rather than 0 as the mark, a run of zero letters is still written, as 0M.
    std::int64_t run = -1;  // the letters of the M run being merged; -1 outside one
    for (std::size_t k = first; k < last; ++k) {
        const Op& o = ops[k];
        if (o.op == 'M' || o.op == '=' || o.op == 'X') {
            run = run < 0 ? o.n : run + o.n;
            if (!add(out.body_m, o.n)) return false;
            continue;
        }
        if (run >= 0) out.body += std::to_string(run) + 'M';
        run = -1;
        out.body.append(o.count).append(1, o.op);
        if ((o.op == 'I' && !add(out.body_i, o.n)) || (o.op == 'D' && !add(out.body_d, o.n)))
            return false;
    }
    if (run >= 0) out.body += std::to_string(run) + 'M';
    return true;
}

}  // namespace

std::optional<CigarParts> read_cigar(std::string_view text) {
    std::vector<Op> ops;
    if (text.empty() || !ops_of(text, ops)) return std::nullopt;
    auto clip = [&ops](std::size_t k) { return ops[k].op == 'S' || ops[k].op == 'N'; };
    std::size_t first = 0, last = ops.size();
    // An H at the end stops the peeling, so in 5H3S10M all three operations stay in the body.
    while (first < last && clip(first))
        ++first;
    // Stops at first, so a text of clips alone, such as 5S3N, is all lead.
    while (last > first && clip(last - 1))
        --last;
    CigarParts out;
    if (!read_lead(ops, first, out)) return std::nullopt;
    for (std::size_t k = last; k < ops.size(); ++k)
        if (!add(ops[k].op == 'S' ? out.trail_s : out.trail_n, ops[k].n)) return std::nullopt;
    if (!read_body(ops, first, last, out)) return std::nullopt;
    return out;
}

}  // namespace markup::align
