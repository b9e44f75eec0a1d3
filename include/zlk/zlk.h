// Everything an application includes to use the library.
#pragma once

#include "zlk/frame.h"
#include "zlk/log_level.h"
#include "zlk/pipeline.h"
#include "zlk/pixel_buffer.h"
#include "zlk/sdk.h"
#include "zlk/effect_levels.h"
#include "zlk/types.h"
#include "zlk/version.h"
