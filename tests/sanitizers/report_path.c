/* Preloaded after the ASan runtime by scripts/sanitize.sh. The UBSan
 * runtime the module links runs as a plug-in of ASan and then ignores the
 * log_path of UBSAN_OPTIONS, printing to stderr, which the tests capture from
 * their children and so would hide. This points its reports at a file
 * instead: ZORVAN_UBSAN_LOG, with the process id appended. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>

__attribute__((constructor)) static void route_ubsan_reports(void) {
  const char *path = getenv("ZORVAN_UBSAN_LOG");
  if (!path || !*path) return;
  void *runtime = dlopen("libubsan.so.1", RTLD_NOW | RTLD_GLOBAL);
  if (!runtime) return;
  void (*set_report_path)(const char *) =
      (void (*)(const char *))dlsym(runtime, "__sanitizer_set_report_path");
  if (set_report_path) set_report_path(path);
}
