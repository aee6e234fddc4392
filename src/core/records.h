// Every domain record of the home, in one include.
#pragma once

#include "core/climate.h"
#include "core/device.h"
#include "core/history.h"
#include "core/macro.h"
#include "core/metadata.h"
#include "core/site.h"
#include "core/user.h"
