/*
 * Prints the two strings from build_settings.h, one per line.
 */
#include <stdio.h>

#include "build_settings.h"

int main(void) {
    printf("%s\n%s\n", APP_VERSION, API_BASE);
    return 0;
}
