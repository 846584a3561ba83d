#include "storage/kafka/kafka.h"
