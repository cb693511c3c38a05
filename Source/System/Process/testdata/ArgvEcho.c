/* argv_echo <out-file> [arguments...]: writes the working folder and then every argument given after
   the out-file to that file, each ended by a NUL byte, and exits with the number of those arguments. */
#include <stdio.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc < 2)
        return 255;
    FILE* out = fopen(argv[1], "wb");
    if (!out)
        return 254;
    char cwd[4096];
    if (!getcwd(cwd, sizeof(cwd)))
        cwd[0] = '\0';
    fwrite(cwd, 1, strlen(cwd) + 1, out);
    for (int i = 2; i < argc; ++i)
        fwrite(argv[i], 1, strlen(argv[i]) + 1, out);
    fclose(out);
    return argc - 2;
}
