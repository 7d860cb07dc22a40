// The server program: runs until the last client leaves a COM-started instance or
// SIGTERM/SIGINT ends it.
#include "server/app/program.h"

int main(int argc, char** argv) {
    return RunServerProgram(argc, argv);
}
