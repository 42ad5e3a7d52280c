/* Built by the sanitizer stage (scripts/asan_test.sh) and preloaded, before the UBSan runtime, into the runs that
 * leave their process no free descriptor (tests/support/sanitizers.py): UBSan's vptr check asks whether a vtable
 * is readable by writing it into a pipe, and with no descriptor free it takes a valid object for one of an
 * invalid vptr. These handlers come first in the lookup and let every such check pass; AddressSanitizer and the
 * other UBSan checks stay on. */
void __ubsan_handle_dynamic_type_cache_miss(void* data, void* pointer, void* hash) {
    (void)data, (void)pointer, (void)hash;
}
void __ubsan_handle_dynamic_type_cache_miss_abort(void* data, void* pointer, void* hash) {
    (void)data, (void)pointer, (void)hash;
}
