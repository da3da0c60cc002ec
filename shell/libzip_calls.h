// libzip's calls, as the manifest reader and the package check make them (late/late.h). No
// include guard: the list is read once for each use of it.
// clang-format off
VELLANT_LATE_CALL(zip_source_t*, source_function_create, (zip_source_callback callback, void* state, zip_error_t* error))
VELLANT_LATE_CALL(void, source_free, (zip_source_t* source))
VELLANT_LATE_CALL(zip_t*, open_from_source, (zip_source_t* source, int flags, zip_error_t* error))
VELLANT_LATE_CALL(void, discard, (zip_t* archive))
VELLANT_LATE_CALL(zip_int64_t, name_locate, (zip_t* archive, const char* name, zip_flags_t flags))
VELLANT_LATE_CALL(void, stat_init, (zip_stat_t* st))
VELLANT_LATE_CALL(int, stat_index, (zip_t* archive, zip_uint64_t index, zip_flags_t flags, zip_stat_t* st))
VELLANT_LATE_CALL(zip_file_t*, fopen_index, (zip_t* archive, zip_uint64_t index, zip_flags_t flags))
VELLANT_LATE_CALL(zip_int64_t, fread, (zip_file_t* file, void* buffer, zip_uint64_t size))
VELLANT_LATE_CALL(int, fclose, (zip_file_t* file))
VELLANT_LATE_CALL(zip_int64_t, get_num_entries, (zip_t* archive, zip_flags_t flags))
VELLANT_LATE_CALL(const char*, get_name, (zip_t* archive, zip_uint64_t index, zip_flags_t flags))
VELLANT_LATE_CALL(zip_source_t*, source_zip, (zip_t* into, zip_t* from, zip_uint64_t index, zip_flags_t flags, zip_uint64_t start, zip_int64_t length))
VELLANT_LATE_CALL(int, source_open, (zip_source_t* source))
VELLANT_LATE_CALL(zip_int64_t, source_read, (zip_source_t* source, void* buffer, zip_uint64_t size))
VELLANT_LATE_CALL(int, source_close, (zip_source_t* source))
// clang-format on
