/*
 * Binds libarchive's functions at run time and hands them out as one table of function pointers.
 * The first call to `archive_library()` runs `load()`, which opens the shared object and looks up
 * each function by name; later calls return the same answer. Callers get either a complete table
 * or nullptr, so one null check, as in `extract_update_archive`, covers every field.
 */
#include "update/archive_library.h"

#include "base/shared_library.h"

namespace zelk {
namespace {

const ArchiveLibrary* load() {
    // The soname of libarchive 3 (Debian's libarchive13); the library is never unloaded.
    void* handle = ::dlopen("libarchive.so.13", RTLD_NOW | RTLD_LOCAL);
    // With RTLD_NOW a library whose own undefined symbols cannot be resolved fails here, not
    // halfway through unpacking an update.
    if (handle == nullptr) return nullptr;
    // Static, because the returned pointer must outlive this call.
    static ArchiveLibrary library{};
    ArchiveLibrary& l = library;
    // The chain stops at the first name not found, leaving the later fields null. A new field in
    // `ArchiveLibrary` needs its own line here, or it stays null even though the load succeeds.
    const bool found = find_library_function(handle, "archive_read_new", l.read_new) &&
                       find_library_function(handle, "archive_read_free", l.read_free) &&
                       find_library_function(handle, "archive_read_support_filter_gzip", l.read_support_filter_gzip) &&
                       find_library_function(handle, "archive_read_support_format_tar", l.read_support_format_tar) &&
                       find_library_function(handle, "archive_read_open_memory", l.read_open_memory) &&
                       find_library_function(handle, "archive_read_next_header", l.read_next_header) &&
                       find_library_function(handle, "archive_read_data_block", l.read_data_block) &&
                       find_library_function(handle, "archive_filter_code", l.filter_code) &&
                       find_library_function(handle, "archive_error_string", l.error_string) &&
                       find_library_function(handle, "archive_write_disk_new", l.write_disk_new) &&
                       find_library_function(handle, "archive_write_disk_set_options", l.write_disk_set_options) &&
                       find_library_function(handle, "archive_write_header", l.write_header) &&
                       find_library_function(handle, "archive_write_data_block", l.write_data_block) &&
                       find_library_function(handle, "archive_write_finish_entry", l.write_finish_entry) &&
                       find_library_function(handle, "archive_write_close", l.write_close) &&
                       find_library_function(handle, "archive_write_free", l.write_free) &&
                       find_library_function(handle, "archive_entry_pathname", l.entry_pathname) &&
                       find_library_function(handle, "archive_entry_set_pathname", l.entry_set_pathname) &&
                       find_library_function(handle, "archive_entry_hardlink", l.entry_hardlink) &&
                       find_library_function(handle, "archive_entry_symlink", l.entry_symlink) &&
                       find_library_function(handle, "archive_entry_filetype", l.entry_filetype) &&
                       find_library_function(handle, "archive_entry_mode", l.entry_mode) &&
                       find_library_function(handle, "archive_entry_perm", l.entry_perm) &&
                       find_library_function(handle, "archive_entry_set_perm", l.entry_set_perm) &&
                       find_library_function(handle, "archive_entry_size", l.entry_size) &&
                       find_library_function(handle, "archive_entry_size_is_set", l.entry_size_is_set);
    return found ? &library : nullptr;
}

}  // namespace

const ArchiveLibrary* archive_library() {
    // Concurrent first callers wait for a single `load()`. A nullptr is kept too: if libarchive is
    // installed after a failed load, only a restart picks it up. The deleters in install.cpp rely
    // on this fixed answer when they call again without a check.
    static const ArchiveLibrary* const library = load();
    return library;
}

}  // namespace zelk
