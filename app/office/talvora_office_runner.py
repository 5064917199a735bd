#!/usr/bin/python3
"""Calls one macro of the TALVORA add-in in a running LibreOffice, or reloads the add-in.

Reads one JSON object from standard input:
  {"pipe": name, "macro": script URI, "args": [texts]}   call the macro with the texts as its arguments
  {"pipe": name, "reload": module file name, "source": path}   install the add-in module from `source`
      and its entry "Edit Picture in TALVORA" in Impress (the Tools menu and the picture's context menu)
  {"pipe": name, "activate": true}   bring the current document's window to the front
  {"pipe": name, "install": module file name, "source": path, "soffice": program, "office_args": [texts]}
      reload the add-in as above in the office that accepts on the pipe; when none does, in an office
      started for it without a window (`soffice` with `office_args` and an acceptor on the pipe), which
      is ended afterwards. An office already running with the same profile takes the acceptor instead
      and is left running.
and connects to LibreOffice over the UNO pipe `name` (never a socket). A macro's answer is printed as it
is; a failure is printed on standard error as "error: <sentence> (<number>)" with exit status 1.
Arguments reach the macro as data: no code is ever made from them.
"""
import json
import os
import sys
import tempfile

NOT_CONNECTED = -609  # nothing accepts on the pipe
NO_MACRO = -50  # the add-in does not have the macro
BAD_REQUEST = -1700


def fail(sentence, number):
    sys.stderr.write("error: %s (%d)\n" % (sentence, number))
    sys.exit(1)


def read_request():
    try:
        req = json.loads(sys.stdin.buffer.read().decode("utf-8"))
    except (ValueError, UnicodeDecodeError):
        fail("The request is not JSON.", BAD_REQUEST)
    if not isinstance(req, dict) or not isinstance(req.get("pipe"), str) or not req["pipe"]:
        fail("The request names no pipe.", BAD_REQUEST)
    return req


def connect(pipe):
    ctx = try_connect(pipe)
    if ctx is None:
        fail("LibreOffice is not accepting TALVORA's connection.", NOT_CONNECTED)
    return ctx


def call_macro(ctx, uri, args):
    from com.sun.star.script.provider import ScriptFrameworkErrorException

    factory = ctx.ServiceManager.createInstanceWithContext(
        "com.sun.star.script.provider.MasterScriptProviderFactory", ctx)
    provider = factory.createScriptProvider("")
    try:
        script = provider.getScript(uri)
    except ScriptFrameworkErrorException:
        fail("The add-in has no such macro.", NO_MACRO)
    result = script.invoke(tuple(args), (), ())
    answer = result[0] if isinstance(result, tuple) else result
    if not isinstance(answer, str):
        answer = "" if answer is None else str(answer)
    sys.stdout.write(answer)


ENTRY_LABEL = "Edit Picture in TALVORA"
IMPRESS = "com.sun.star.presentation.PresentationDocument"
# Where the entry goes: the menu bar's Tools menu, and the context menu of a picture.
MENUBAR = "private:resource/menubar/menubar"
PICTURE_MENU = "private:resource/popupmenu/graphic"


def entry_command(module):
    return "vnd.sun.star.script:%s$Yusk_EditSelected?language=Python&location=user" % module


def add_item(container, command):
    """Appends a menu item for `command` to `container` unless one is there; whether it was added."""
    import uno
    from com.sun.star.beans import PropertyValue

    for i in range(container.Count):
        if any(p.Name == "CommandURL" and p.Value == command for p in container.getByIndex(i)):
            return False
    item = []
    for name, value in (("CommandURL", command), ("Label", ENTRY_LABEL), ("Type", 0)):
        p = PropertyValue()
        p.Name, p.Value = name, value
        item.append(p)
    uno.invoke(container, "insertByIndex",
               (container.Count, uno.Any("[]com.sun.star.beans.PropertyValue", tuple(item))))
    return True


def place_entry(ctx, module):
    """Puts the add-in's entry into Impress's menus; LibreOffice keeps it in the user's profile."""
    supplier = ctx.ServiceManager.createInstanceWithContext(
        "com.sun.star.ui.ModuleUIConfigurationManagerSupplier", ctx)
    manager = supplier.getUIConfigurationManager(IMPRESS)
    command = entry_command(module)
    changed = False
    menubar = manager.getSettings(MENUBAR, True)
    for i in range(menubar.Count):
        item = {p.Name: p.Value for p in menubar.getByIndex(i)}
        if item.get("CommandURL") == ".uno:ToolsMenu" and item.get("ItemDescriptorContainer") is not None:
            if add_item(item["ItemDescriptorContainer"], command):
                manager.replaceSettings(MENUBAR, menubar)
                changed = True
    if manager.hasSettings(PICTURE_MENU):
        popup = manager.getSettings(PICTURE_MENU, True)
        if add_item(popup, command):
            manager.replaceSettings(PICTURE_MENU, popup)
            changed = True
    if changed:
        manager.store()


def reload_addin(ctx, module, source):
    import uno

    if os.path.basename(module) != module or not module.endswith(".py"):
        fail("The add-in name is not a module file name.", BAD_REQUEST)
    subst = ctx.ServiceManager.createInstanceWithContext("com.sun.star.util.PathSubstitution", ctx)
    user = uno.fileUrlToSystemPath(subst.substituteVariables("$(user)", True))
    folder = os.path.join(user, "Scripts", "python")
    os.makedirs(folder, exist_ok=True)
    with open(source, "rb") as f:
        code = f.read()
    fd, tmp = tempfile.mkstemp(dir=folder, prefix=".talvora-", suffix=".tmp")
    try:
        with os.fdopen(fd, "wb") as out:
            out.write(code)
        os.replace(tmp, os.path.join(folder, module))
    except BaseException:
        os.unlink(tmp)
        raise
    place_entry(ctx, module)
    sys.stdout.write("OK")


def activate(ctx):
    desktop = ctx.ServiceManager.createInstanceWithContext("com.sun.star.frame.Desktop", ctx)
    frame = desktop.getCurrentFrame()
    if frame is not None:
        window = frame.getContainerWindow()
        if hasattr(window, "toFront"):
            window.toFront()
        window.setFocus()
    sys.stdout.write("OK")


def try_connect(pipe):
    """The office's context over the pipe, or None when nothing accepts there."""
    import uno
    from com.sun.star.connection import NoConnectException

    local = uno.getComponentContext()
    resolver = local.ServiceManager.createInstanceWithContext("com.sun.star.bridge.UnoUrlResolver", local)
    try:
        return resolver.resolve("uno:pipe,name=%s;urp;StarOffice.ComponentContext" % pipe)
    except NoConnectException:
        return None


def install_addin(req):
    import subprocess
    import time

    pipe, soffice, office_args = req["pipe"], req.get("soffice"), req.get("office_args", [])
    if not isinstance(soffice, str) or not isinstance(office_args, list) or \
            not all(isinstance(a, str) for a in office_args):
        fail("The install request is incomplete.", BAD_REQUEST)
    ctx = try_connect(pipe)
    started = None
    if ctx is None:
        args = [soffice] + office_args + ["--headless", "--invisible", "--norestore", "--nologo", "--nodefault",
                                          "--nolockcheck", "--accept=pipe,name=%s;urp;" % pipe]
        try:
            started = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                       stderr=subprocess.DEVNULL)
        except OSError as e:
            fail("LibreOffice could not be started: %s." % (e.strerror or e), NOT_CONNECTED)
        # A fresh profile takes some seconds to set up.
        until = time.monotonic() + 90
        while ctx is None and time.monotonic() < until:
            time.sleep(0.3)
            ctx = try_connect(pipe)
        if ctx is None:
            if started.poll() is None:
                started.kill()
            fail("LibreOffice did not start accepting TALVORA's connection.", NOT_CONNECTED)
        # One that handed the acceptor to an office already running with this profile ends at once; that
        # office is the user's and stays. One that became the office runs on.
        try:
            started.wait(2)
            started = None
        except subprocess.TimeoutExpired:
            pass
    try:
        reload_addin(ctx, req["install"], req["source"])
    finally:
        if started is not None:
            # An office started here ends when it holds nothing; a document opened in it meanwhile (the user
            # started LibreOffice, which joined this office) makes it the user's, and it stays.
            desktop, held = None, False
            try:
                desktop = ctx.ServiceManager.createInstanceWithContext("com.sun.star.frame.Desktop", ctx)
                held = desktop.getComponents().createEnumeration().hasMoreElements()
            except Exception:
                pass
            ended = False
            if not held:
                try:
                    ended = desktop.terminate()
                except Exception:
                    ended = True  # the connection went with the office, or there is no desktop to ask
            if ended:
                try:
                    started.wait(30)
                except subprocess.TimeoutExpired:
                    started.kill()
                    started.wait()


def main():
    req = read_request()
    if "install" in req:
        if not isinstance(req["install"], str) or not isinstance(req.get("source"), str):
            fail("The install request is incomplete.", BAD_REQUEST)
        try:
            install_addin(req)
        except SystemExit:
            raise
        except Exception as e:
            text = getattr(e, "Message", "") or str(e) or type(e).__name__
            fail(" ".join(text.split()), -1)
        return
    ctx = connect(req["pipe"])
    try:
        if "reload" in req:
            if not isinstance(req["reload"], str) or not isinstance(req.get("source"), str):
                fail("The reload request is incomplete.", BAD_REQUEST)
            reload_addin(ctx, req["reload"], req["source"])
            return
        if req.get("activate") is True:
            activate(ctx)
            return
        macro, args = req.get("macro"), req.get("args", [])
        if not isinstance(macro, str) or not isinstance(args, list) or not all(isinstance(a, str) for a in args):
            fail("The macro request is incomplete.", BAD_REQUEST)
        call_macro(ctx, macro, args)
    except SystemExit:
        raise
    except Exception as e:  # a UNO error inside LibreOffice or the macro
        text = getattr(e, "Message", "") or str(e) or type(e).__name__
        fail(" ".join(text.split()), -1)


def run():
    try:
        main()
        code = 0
    except SystemExit as e:
        if isinstance(e.code, str):
            sys.stderr.write(e.code + "\n")
        code = e.code if isinstance(e.code, int) else 0 if e.code is None else 1
    # With the UNO bridge still up, Python's own ending now and then dies of a segmentation fault after
    # the answer is out: the call would read as failed. End without it once the output is written.
    sys.stdout.flush()
    sys.stderr.flush()
    os._exit(code)


if __name__ == "__main__":
    run()
