// tarngate: the branch gateway program.
#include "gateway/host/service.h"

int main(int argc, char** argv) { return tarn::TarnGateMain(argc, argv); }
