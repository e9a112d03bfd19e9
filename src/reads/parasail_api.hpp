// The parasail functions the read aligner calls, looked up at run time in the library
// that the parasail Python package installs: that package's shared object has no
// versioned file name to link against, so it is opened by path, once.
#pragma once

#include <parasail.h>

#include <string>

namespace markup::reads {

struct ParasailApi {
    parasail_matrix_t* (*matrix_create)(const char*, int, int) = nullptr;
    void (*matrix_free)(parasail_matrix_t*) = nullptr;
    parasail_profile_t* (*profile_create_8)(const char*, int, const parasail_matrix_t*) = nullptr;
    parasail_profile_t* (*profile_create_16)(const char*, int, const parasail_matrix_t*) = nullptr;
    parasail_profile_t* (*profile_create_32)(const char*, int, const parasail_matrix_t*) = nullptr;
    void (*profile_free)(parasail_profile_t*) = nullptr;
    parasail_result_t* (*sw_striped_profile_8)(const parasail_profile_t*, const char*, int, int,
                                               int) = nullptr;
    parasail_result_t* (*sw_scan_profile_16)(const parasail_profile_t*, const char*, int, int,
                                             int) = nullptr;
    parasail_result_t* (*sw_striped_profile_16)(const parasail_profile_t*, const char*, int, int,
                                                int) = nullptr;
    parasail_result_t* (*sw_scan_profile_32)(const parasail_profile_t*, const char*, int, int,
                                             int) = nullptr;
    parasail_result_t* (*sw_trace_scan_16)(const char*, int, const char*, int, int, int,
                                           const parasail_matrix_t*) = nullptr;
    parasail_result_t* (*sw_trace_scan_32)(const char*, int, const char*, int, int, int,
                                           const parasail_matrix_t*) = nullptr;
    parasail_result_t* (*sw_trace_scan_profile_16)(const parasail_profile_t*, const char*, int, int,
                                                   int) = nullptr;
    int (*result_is_saturated)(const parasail_result_t*) = nullptr;
    void (*result_free)(parasail_result_t*) = nullptr;
    parasail_cigar_t* (*result_get_cigar)(parasail_result_t*, const char*, int, const char*, int,
                                          const parasail_matrix_t*) = nullptr;
    void (*cigar_free)(parasail_cigar_t*) = nullptr;
    char (*cigar_decode_op)(uint32_t) = nullptr;
    uint32_t (*cigar_decode_len)(uint32_t) = nullptr;

    /// The functions of the library at path; std::runtime_error when it cannot be
    /// opened or lacks one of them. The library stays loaded for the process.
    static const ParasailApi& load(const std::string& path);
};

}  // namespace markup::reads
