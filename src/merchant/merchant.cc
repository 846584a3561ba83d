#include "merchant/merchant.h"
