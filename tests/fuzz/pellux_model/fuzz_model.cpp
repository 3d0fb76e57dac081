// Model-file loading of the host accelerator runtime: any bytes given as a
// network or weight file are refused or loaded, never read past.
#include "ax_nn.h"
#include "ax_vx.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static vx_context ctx = vxCreateContext();
    void *model = nullptr;
    if (LoadNetModelFromMem(ctx, data, size, 1, &model) == VX_SUCCESS) UnLoadNetModel(model);
    return 0;
}
