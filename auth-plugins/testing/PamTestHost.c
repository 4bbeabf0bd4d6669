/* A PAM host for the module's tests: it authenticates QM_TEST_PAM_USER
 * through the service QM_TEST_PAM_SERVICE and exits with PAM's result. Its
 * own command line is left alone for the module to read (copied as "sudo",
 * its arguments are what the module sees as sudo's); a password prompt is
 * answered with QM_TEST_PAM_PASSWORD, or refused without one. With
 * QM_TEST_PAM_CONFDIR the service is read from that folder, which a
 * set-user-id copy needs: there the PAM wrapper is never preloaded. Once PAM
 * let go of the modules it prints how many threads the process still runs. */
#include <security/pam_appl.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
/* The leak check a sanitized build runs at exit traces the process's own
 * threads, which a set-user-id process may not do (it is not dumpable): there
 * the check would fail the run whatever the module did, so it is left out. */
int __lsan_is_turned_off(void) {
    return getuid() != geteuid();
}
#endif

static int answer(int count, const struct pam_message** messages, struct pam_response** responses,
                  void* data) {
    (void)data;
    const char* password = getenv("QM_TEST_PAM_PASSWORD");
    struct pam_response* replies = calloc((size_t)count, sizeof *replies);
    if (replies == NULL) return PAM_BUF_ERR;
    for (int i = 0; i < count; ++i) {
        if (messages[i]->msg_style != PAM_PROMPT_ECHO_OFF && messages[i]->msg_style != PAM_PROMPT_ECHO_ON)
            continue;
        if (password == NULL) {
            free(replies);
            return PAM_CONV_ERR;
        }
        replies[i].resp = strdup(password);
    }
    *responses = replies;
    return PAM_SUCCESS;
}

int main(void) {
    const char* service = getenv("QM_TEST_PAM_SERVICE");
    const char* user = getenv("QM_TEST_PAM_USER");
    if (service == NULL || user == NULL) return 100;
    const struct pam_conv conversation = {answer, NULL};
    pam_handle_t* handle = NULL;
    const char* folder = getenv("QM_TEST_PAM_CONFDIR");
    int result = folder != NULL ? pam_start_confdir(service, user, &conversation, folder, &handle)
                                : pam_start(service, user, &conversation, &handle);
    if (result != PAM_SUCCESS) return 101;
    result = pam_authenticate(handle, 0);
    pam_end(handle, result);

    FILE* status = fopen("/proc/self/status", "r");
    char line[256];
    while (status != NULL && fgets(line, sizeof line, status) != NULL)
        if (strncmp(line, "Threads:", 8) == 0) printf("threads %d\n", atoi(line + 8));
    if (status != NULL) fclose(status);
    return result;
}
