// Every domain record of the home, in one include.
#pragma once

#include "agent/climate.h"
#include "agent/device.h"
#include "agent/history.h"
#include "agent/macro.h"
#include "agent/metadata.h"
#include "agent/site.h"
#include "agent/user.h"
