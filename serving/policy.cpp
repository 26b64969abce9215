/*
 * Keeps one process-wide policy, copied in whole and read by reference.
 */
#include "policy.h"

#include "spin.h"

namespace {

// Static storage, so zero-filled until the setter runs.
TrvServingPolicy in_force;

} // namespace

void trv_rpc_serving_set_policy(const TrvServingPolicy &policy)
{
    in_force = policy;
    trv_spin_set_cap(policy.spin_us);
}

const TrvServingPolicy &trv_rpc_serving_policy(void)
{
    return in_force;
}
