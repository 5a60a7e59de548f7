/*
 * Process entry point: passes argc and argv to Main and returns its status.
 */
#include "service/run.h"

int main(int argc, char** argv) { return tolvek::service::Main(argc, argv); }
