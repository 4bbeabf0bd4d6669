/* A PAM module standing in for the product's: it answers success for the
 * users named in QM_TEST_PAM_ALLOWED (separated by commas), or in an
 * "allowed=" argument where the caller (sudo) keeps its environment from
 * the module, as the agent does for an allowed elevation, and "ignore" for
 * everyone else, as the agent does for a denied, ignored or timed-out one. */
#include <security/pam_modules.h>

#include <stdlib.h>
#include <string.h>

static int isAllowed(const char* user, const char* allowed) {
    const size_t length = strlen(user);
    while (allowed != NULL && *allowed != '\0') {
        const char* end = strchr(allowed, ',');
        const size_t size = end != NULL ? (size_t)(end - allowed) : strlen(allowed);
        if (size == length && strncmp(allowed, user, length) == 0) return 1;
        allowed = end != NULL ? end + 1 : NULL;
    }
    return 0;
}

PAM_EXTERN int pam_sm_authenticate(pam_handle_t* pamh, int flags, int argc, const char** argv) {
    (void)flags;
    const char* allowed = getenv("QM_TEST_PAM_ALLOWED");
    for (int i = 0; i < argc; ++i)
        if (strncmp(argv[i], "allowed=", 8) == 0) allowed = argv[i] + 8;
    const char* user = NULL;
    if (pam_get_user(pamh, &user, NULL) != PAM_SUCCESS || user == NULL) return PAM_IGNORE;
    return isAllowed(user, allowed) ? PAM_SUCCESS : PAM_IGNORE;
}

PAM_EXTERN int pam_sm_setcred(pam_handle_t* pamh, int flags, int argc, const char** argv) {
    (void)pamh;
    (void)flags;
    (void)argc;
    (void)argv;
    return PAM_SUCCESS;
}
