// The file feature's whole table as the application serves it: writing and folders, pictures,
// printing, duplication and the sheet probe, built from the tables of their own libraries.
#pragma once

#include "services/duplicate/duplicate.h"
#include "services/files/files.h"
#include "services/print/print.h"

namespace talvora::FileX {

inline HandlerTable table() {
    HandlerTable all = handlers();
    for (HandlerTable part : {printHandlers(), duplicateHandlers()}) all.merge(part);
    return all;
}

}  // namespace talvora::FileX
