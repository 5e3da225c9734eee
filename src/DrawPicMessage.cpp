#include "DrawPicMessage.h"
