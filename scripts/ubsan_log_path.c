/* Preloaded by the sanitizer stage (scripts/asan_test.sh) after the runtimes.
 *
 * With AddressSanitizer and UndefinedBehaviorSanitizer both loaded as shared
 * runtimes (GCC's libasan and libubsan), each has its own copy of the report
 * file, but the UBSan runtime's set-up calls __sanitizer_set_report_path
 * through the dynamic linker, which binds it to the ASan runtime's copy: so
 * UBSAN_OPTIONS=log_path moves ASan's reports, and UBSan's own stay on standard
 * error, where a worker's or a captured process's report is lost. This sets the
 * UBSan runtime's own report path, looked up in that library itself, to the
 * log_path of UBSAN_OPTIONS, in every process the stage starts. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>
#include <string.h>

__attribute__((constructor)) static void ubsan_reports_to_log_path(void) {
    const char* options = getenv("UBSAN_OPTIONS");
    const char* at = NULL;
    /* the last log_path= wins, as the runtime reads its options */
    for (const char* p = options; p && (p = strstr(p, "log_path=")); p += 9)
        if (p == options || p[-1] == ':' || p[-1] == ' ' || p[-1] == ',') at = p + 9;
    if (!at) return;
    char path[4096];
    size_t n = strcspn(at, ": ,");
    if (n == 0 || n >= sizeof path) return;
    memcpy(path, at, n);
    path[n] = '\0';
    void* ubsan = dlopen("libubsan.so.1", RTLD_NOW | RTLD_NOLOAD);
    if (!ubsan) return; /* a process without the runtime has nothing to route */
    void (*set_path)(const char*) = (void (*)(const char*))dlsym(ubsan, "__sanitizer_set_report_path");
    if (set_path) set_path(path);
    dlclose(ubsan);
}
