// Entry point of the Updater program.
#include "Parameters.h"

int main(int argc, char** argv)
{
    return UpdaterMain(argc, argv);
}
