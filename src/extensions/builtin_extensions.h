// The generation extensions of this build, put into the drawing context's factory list once per
// process, in call order: PhotoMaker first, then PuLID.
#pragma once

void install_generation_extensions();
