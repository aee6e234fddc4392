// A header of ours that brings in <cerrno>.
#pragma once
#include <cerrno>
