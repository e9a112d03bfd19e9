/*
 * Opens the aligner library at run time and resolves the functions the aligner needs into a table
 * of pointers, cached by path. A table enters the cache only after every bind has succeeded, so a
 * failed load throws and the next call tries again. The returned reference stays valid as other
 * paths are added, because map elements do not move.
 */
#include "reads/parasail_api.hpp"

#include <dlfcn.h>

#include <map>
#include <mutex>
#include <stdexcept>

namespace markup::reads {

namespace {

// F comes from the field passed in, and nothing checks it against the library: a field's declared
// type must match the C function's signature.
template <typename F>
void bind(void* handle, const std::string& path, const char* name, F& fn) {
    void* symbol = dlsym(handle, name);
    if (symbol == nullptr)
        throw std::runtime_error(path + ": no function " + name + " (parasail too old?)");
    // POSIX guarantees that a data pointer from dlsym converts to a function pointer.
    fn = reinterpret_cast<F>(symbol);  // NOLINT(cppcoreguidelines-pro-type-reinterpret-cast)
}

}  // namespace

const ParasailApi& ParasailApi::load(const std::string& path) {
    static std::mutex lock;
    static std::map<std::string, ParasailApi> loaded;
    // Held through opening and binding, so threads asking for the same path at once load it one
    // after the other and share one table.
    std::lock_guard<std::mutex> hold(lock);
    if (auto found = loaded.find(path); found != loaded.end()) return found->second;
    // RTLD_NOW makes unresolved functions fail here, not at a first call in mid-alignment.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        // dlerror clears its message when read, so it is called once and kept.
        const char* why = dlerror();
        throw std::runtime_error("cannot open the aligner library " + path + ": " +
                                 (why != nullptr ? why : "unknown error"));
    }
    ParasailApi api;
    bind(handle, path, "parasail_matrix_create", api.matrix_create);
    bind(handle, path, "parasail_matrix_free", api.matrix_free);
    bind(handle, path, "parasail_profile_create_8", api.profile_create_8);
    bind(handle, path, "parasail_profile_create_16", api.profile_create_16);
    bind(handle, path, "parasail_profile_create_32", api.profile_create_32);
    bind(handle, path, "parasail_profile_free", api.profile_free);
    bind(handle, path, "parasail_sw_striped_profile_8", api.sw_striped_profile_8);
    bind(handle, path, "parasail_sw_scan_profile_16", api.sw_scan_profile_16);
    bind(handle, path, "parasail_sw_striped_profile_16", api.sw_striped_profile_16);
    bind(handle, path, "parasail_sw_scan_profile_32", api.sw_scan_profile_32);
    bind(handle, path, "parasail_sw_trace_scan_16", api.sw_trace_scan_16);
    bind(handle, path, "parasail_sw_trace_scan_32", api.sw_trace_scan_32);
    bind(handle, path, "parasail_sw_trace_scan_profile_16", api.sw_trace_scan_profile_16);
    bind(handle, path, "parasail_result_is_saturated", api.result_is_saturated);
    bind(handle, path, "parasail_result_free", api.result_free);
    bind(handle, path, "parasail_result_get_cigar", api.result_get_cigar);
    bind(handle, path, "parasail_cigar_free", api.cigar_free);
    bind(handle, path, "parasail_cigar_decode_op", api.cigar_decode_op);
    bind(handle, path, "parasail_cigar_decode_len", api.cigar_decode_len);
    return loaded.emplace(path, api).first->second;
}

}  // namespace markup::reads
