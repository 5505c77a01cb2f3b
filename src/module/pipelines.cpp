#include "module/pipelines.hpp"
