// qz: compresses one file into one compressed file, or expands a compressed file again. The mode
// follows from the file's first six bytes.
#include "app/run.h"

int main(int argc, char** argv)
{
    return run_qz(argc, argv);
}
