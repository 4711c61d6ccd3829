// The mixes and their stored routing live with the routing rules.
#pragma once

#include "shared/routing.hpp"
