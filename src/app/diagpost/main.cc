#include "app/diagpost/diagpost.h"

int main(int argc, char** argv) { return hubwarden::diagpost::Main(argc, argv); }
