// A header of ours that includes nothing (as base/heap.h).
#pragma once
