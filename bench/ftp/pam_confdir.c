// Preloaded (LD_PRELOAD) into the vsftpd that bench-ftp starts, so that it logs the command line
// in as "admin", the device's user, without a change to the host's /etc/pam.d: every PAM
// transaction takes its service's rules from the folder named by LUMO_PAM_CONFDIR. Without that
// variable, or with a PAM too old for configuration folders, every login is refused. Never
// linked into a product binary.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>

struct pam_conv;
typedef struct pam_handle pam_handle_t;

enum { kPamSystemErr = 4 };

int pam_start(const char* service, const char* user, const struct pam_conv* conv,
              pam_handle_t** pamh) {
  typedef int (*start_confdir)(const char*, const char*, const struct pam_conv*, const char*,
                               pam_handle_t**);
  const start_confdir next = (start_confdir)dlsym(RTLD_NEXT, "pam_start_confdir");
  const char* dir = getenv("LUMO_PAM_CONFDIR");
  if (!next || !dir || !*dir) return kPamSystemErr;
  return next(service, user, conv, dir, pamh);
}
