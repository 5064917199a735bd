// MAP_CUSTOM1/2/3 and CUSTOM: the callback recorded in op_params, called with this task's ith and nth.

#include "ops.h"
#include "ops-elem.h"

#include <cstring>

using namespace ggml_cpu_elem;

namespace {

// Runs a user callback as a graph operation: the record stored in dst->op_params is copied out and
// its fun pointer is cast to the signature that dst->op selects, with one, two, three or no
// separate source arguments.
struct custom_op_params {
    void * fun;
    int n_tasks;
    void * userdata;
};

} // namespace

void ggml_compute_forward_custom(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    custom_op_params p;
    // Field order and types must match the bytes stored in op_params, since the record is copied
    // raw.
    memcpy(&p, dst->op_params, sizeof(p));
    switch (dst->op) {
        case GGML_OP_MAP_CUSTOM1:
            ((ggml_custom1_op_t) p.fun)(dst, dst->src[0], params->ith, params->nth, p.userdata);
            break;
        case GGML_OP_MAP_CUSTOM2:
            ((ggml_custom2_op_t) p.fun)(dst, dst->src[0], dst->src[1], params->ith, params->nth, p.userdata);
            break;
        case GGML_OP_MAP_CUSTOM3:
            ((ggml_custom3_op_t) p.fun)(dst, dst->src[0], dst->src[1], dst->src[2], params->ith, params->nth, p.userdata);
            break;
        default:
            ((ggml_custom_op_t) p.fun)(dst, params->ith, params->nth, p.userdata);
            break;
    }
}
