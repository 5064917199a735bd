// drelm-gen: the drawing engine program.
#include <cstdio>
#include <cstring>

#include "api/sd_api.h"

int main(int argc, char** argv) {
    if (argc >= 2 && std::strcmp(argv[1], "--about") == 0) {
        std::fputs(sd_get_about_text(), stdout);
        return 0;
    }
    if (argc >= 3 && std::strcmp(argv[1], "--config") == 0) {
        std::fprintf(stderr, "drelm-gen: the job server is not built yet\n");
        return 2;
    }
    std::fprintf(stderr, "drelm-gen: --config '{...}' is needed\n");
    return 2;
}
