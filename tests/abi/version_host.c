/* Prints the version as each place that carries it says it: the header's macros
 * and both libraries. */
#include <marginfit_train.h>
#include <stdio.h>

int main(void) {
    printf("%d.%d.%d %s %s\n", MARGINFIT_VERSION_MAJOR, MARGINFIT_VERSION_MINOR, MARGINFIT_VERSION_PATCH,
           MARGINFIT_VERSION_STRING, mfVersion());
    return 0;
}
