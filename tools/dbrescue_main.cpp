// dbrescue — saves the readable records of a damaged database into a new one.
#include "tools/rescue.h"

int main(int argc, char** argv) { return rescue::dbrescueMain(argc, argv); }
