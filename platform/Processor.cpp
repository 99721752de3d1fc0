/*
 * Each query asks the CPU inside a static initialiser, which runs once even when threads race to
 * it.
 */
#include "platform/Processor.h"

namespace Processor
{
bool hasAvx()
{
    static const bool has = []
    {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx") != 0;
    }();
    return has;
}

bool hasAvx2()
{
    static const bool has = []
    {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    return has;
}
}
