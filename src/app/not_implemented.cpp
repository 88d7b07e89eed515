#include "app/not_implemented.hpp"
