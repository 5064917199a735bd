// drelm-gen: the drawing engine program.
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    if (argc >= 3 && std::strcmp(argv[1], "--config") == 0) {
        std::fprintf(stderr, "drelm-gen: the job server is not built yet\n");
        return 2;
    }
    std::fprintf(stderr, "drelm-gen: --config '{...}' is needed\n");
    return 2;
}
