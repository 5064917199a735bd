// Python steps against a LibreOffice started by a test: `kUnoConnect` waits (up to 90 s) for the office
// on the pipe named by the first argument and defines `ctx`, `smgr`, `desktop`, `prop(name, value)`,
// `graphic_size(graphic)` and `find(url)` for the step that follows it; `kUnoEndStep` ends the office
// without questions; `kUnoExit` closes a script.
#pragma once

#include <string>

namespace office_test {

inline const std::string kUnoConnect = R"py(
import os, sys, time, json, uno
from com.sun.star.awt import Point, Size
from com.sun.star.beans import PropertyValue
def prop(name, value):
    p = PropertyValue()
    p.Name, p.Value = name, value
    return p
local = uno.getComponentContext()
resolver = local.ServiceManager.createInstanceWithContext("com.sun.star.bridge.UnoUrlResolver", local)
for _ in range(300):
    try:
        ctx = resolver.resolve("uno:pipe,name=%s;urp;StarOffice.ComponentContext" % sys.argv[1])
        break
    except Exception:
        time.sleep(0.3)
else:
    sys.exit("LibreOffice did not start")
smgr = ctx.ServiceManager
desktop = smgr.createInstanceWithContext("com.sun.star.frame.Desktop", ctx)
def graphic_size(graphic):  # its own size in 1/100 mm, from its pixels at 96 per inch when it has none
    g = graphic.Size100thMM
    if g.Width > 0 and g.Height > 0:
        return g.Width, g.Height
    return graphic.SizePixel.Width * 2540 / 96, graphic.SizePixel.Height * 2540 / 96
def find(url):
    docs = desktop.Components.createEnumeration()
    while docs.hasMoreElements():
        d = docs.nextElement()
        if d.getURL() == url:
            return d
)py";

// Ends a step once its output is out, without Python's own ending: with the UNO bridge still up, that
// ending now and then dies of a segmentation fault (an exit status of 11 after the step's work is done).
inline const std::string kUnoExit = "\nsys.stdout.flush()\nsys.stderr.flush()\nos._exit(0)\n";

inline const std::string kUnoEndStep = R"py(
docs = desktop.Components.createEnumeration()
while docs.hasMoreElements():
    docs.nextElement().setModified(False)  # nothing to save: no question on the way out
desktop.terminate()
)py";

}  // namespace office_test
