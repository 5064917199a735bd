# The TALVORA add-in for LibreOffice: macros the application calls through its office runner. Every
# macro takes texts and answers one text, "OK|" and fields or "ERR|" and a sentence.
#
# A picture is named by its presentation (the document's address; empty for the current one), its slide
# (number from 1) and its shape (number from 1 within the slide, or its name).
import time
import urllib.parse

import uno

ADDIN_VERSION = "dev"
PROJECT_ATTRIBUTE = "talvora-project"
HMM_PER_POINT = 2540.0 / 72.0


class Refusal(Exception):
    pass


def Yusk_Version(*args):
    return "OK|" + ADDIN_VERSION


def Yusk_Echo(*args):
    """Answers its arguments as it received them, for checking the connection."""
    return "OK|" + "|".join(args)


def _ctx():
    return XSCRIPTCONTEXT.getComponentContext()


def _service(name):
    ctx = _ctx()
    return ctx.ServiceManager.createInstanceWithContext(name, ctx)


def _is_presentation(doc):
    try:
        return doc.supportsService("com.sun.star.presentation.PresentationDocument")
    except Exception:
        return False


def _document(pres):
    if not pres:
        doc = XSCRIPTCONTEXT.getDocument()
        if _is_presentation(doc):
            return doc
        raise Refusal("No presentation is open in LibreOffice.")
    docs = XSCRIPTCONTEXT.getDesktop().Components.createEnumeration()
    while docs.hasMoreElements():
        doc = docs.nextElement()
        if _is_presentation(doc) and doc.getURL() == pres:
            return doc
    raise Refusal("The presentation is no longer open in LibreOffice.")


def _find(pres, slide, shape):
    doc = _document(pres)
    pages = doc.DrawPages
    if not slide.isdigit() or not 1 <= int(slide) <= pages.Count:
        raise Refusal("The slide of this picture is no longer in the presentation.")
    page = pages.getByIndex(int(slide) - 1)
    for i in range(page.Count):
        s = page.getByIndex(i)
        if (shape.isdigit() and int(shape) == i + 1) or (not shape.isdigit() and s.Name == shape):
            return doc, page, i, s
    raise Refusal("The picture is no longer on its slide.")


def _is_picture(shape):
    return shape.supportsService("com.sun.star.drawing.GraphicObjectShape")


def _pt(hmm):
    return "%.2f" % (hmm / HMM_PER_POINT)


def _graphic_size(graphic):
    """The graphic's own size in 1/100 mm (from its pixels at 96 per inch when it has none)."""
    size = graphic.Size100thMM
    if size.Width > 0 and size.Height > 0:
        return size.Width, size.Height
    px = graphic.SizePixel
    return px.Width * 2540.0 / 96.0, px.Height * 2540.0 / 96.0


def _crop_fractions(shape):
    """Left, top, right, bottom cut away, as fractions of the picture."""
    if not _is_picture(shape) or shape.Graphic is None:
        return 0.0, 0.0, 0.0, 0.0
    w, h = _graphic_size(shape.Graphic)
    c = shape.GraphicCrop
    return c.Left / w, c.Top / h, c.Right / w, c.Bottom / h


def _project(shape):
    try:
        attrs = shape.UserDefinedAttributes
        if attrs.hasByName(PROJECT_ATTRIBUTE):
            return attrs.getByName(PROJECT_ATTRIBUTE).Value
    except Exception:
        pass
    return ""


def _set_project(shape, project):
    try:
        attrs = shape.UserDefinedAttributes
        if attrs.hasByName(PROJECT_ATTRIBUTE):
            attrs.removeByName(PROJECT_ATTRIBUTE)
        if project and project != "-":
            value = uno.createUnoStruct("com.sun.star.xml.AttributeData")
            value.Type, value.Value = "CDATA", project
            attrs.insertByName(PROJECT_ATTRIBUTE, value)
        shape.UserDefinedAttributes = attrs
    except Exception:
        pass


def _field(value):
    return " ".join(str(value).split())


def _copy(doc, page, shape):
    controller = doc.CurrentController
    controller.setCurrentPage(page)
    controller.select(shape)
    helper = _service("com.sun.star.frame.DispatchHelper")
    helper.executeDispatch(controller.Frame, ".uno:Copy", "", 0, ())


def Yusk_Grab(pres="", slide="", shape="", *rest):
    """Puts the picture on the clipboard and answers its fields."""
    try:
        doc, page, index, s = _find(pres, slide, shape)
    except Refusal as e:
        return "ERR|" + str(e)
    size, pos = s.Size, s.Position
    left, top, right, bottom = _crop_fractions(s)
    visible_w, visible_h = max(1e-9, 1 - left - right), max(1e-9, 1 - top - bottom)
    pw, ph = size.Width / visible_w, size.Height / visible_h
    linked = "0"
    if _is_picture(s) and s.Graphic is not None:
        try:
            linked = "1" if s.Graphic.Linked else "0"
        except Exception:
            pass
    fields = {
        "name": s.Name or "Picture",
        "kind": "picture" if _is_picture(s) else "fill",
        "project": _project(s),
        "linked": linked,
        "zlink": "0",
        "pw": _pt(pw), "ph": _pt(ph),
        "sw": _pt(size.Width), "sh": _pt(size.Height),
        "ox": _pt(pw * (right - left) / 2), "oy": _pt(ph * (bottom - top) / 2),
        "x": _pt(pos.X), "y": _pt(pos.Y),
        "slideW": _pt(page.Width), "slideH": _pt(page.Height),
        "slideIndex": slide,
        "shapeIndex": str(index + 1),
        "pres": doc.Title or "the deck",
    }
    _copy(doc, page, s)
    return "OK|" + "\t".join("%s=%s" % (k, _field(v)) for k, v in fields.items())


def _parameters(text):
    # The file's path comes last and may hold ";" itself.
    text, has_file, path = text.partition(";file=")
    out = {"file": path} if has_file else {}
    for item in text.split(";"):
        key, eq, value = item.partition("=")
        if eq and key not in out:
            out[key] = value
    return out


def _number(params, key, default=0.0):
    try:
        return float(params.get(key, default))
    except ValueError:
        return default


def _graphic_of(data):
    stream = _ctx().ServiceManager.createInstanceWithArgumentsAndContext(
        "com.sun.star.io.SequenceInputStream", (uno.ByteSequence(data),), _ctx())
    prop = uno.createUnoStruct("com.sun.star.beans.PropertyValue")
    prop.Name, prop.Value = "InputStream", stream
    return _service("com.sun.star.graphic.GraphicProvider").queryGraphic((prop,))


def _clipboard_once():
    contents = _service("com.sun.star.datatransfer.clipboard.SystemClipboard").getContents()
    if contents is None:
        return None
    for flavor in contents.getTransferDataFlavors():
        mime = flavor.MimeType.split(";")[0].strip().lower()
        if mime in ("image/png", "image/jpeg"):
            data = contents.getTransferData(flavor)
            return bytes(data.value if hasattr(data, "value") else data)
    return None


def _clipboard_picture(size=None, wait=5.0):
    """The PNG or JPEG bytes the application put on the clipboard. With the byte count the application
    sent, waits (up to `wait` seconds) until the clipboard holds a picture of that size, so that a
    clipboard the office has not caught up with yet is never taken for the edited picture."""
    deadline = time.monotonic() + wait
    while True:
        data = _clipboard_once()
        if size is None or (data is not None and len(data) == size):
            return data
        if time.monotonic() >= deadline:
            return None
        time.sleep(0.1)


def _read_file(path):
    with open(path, "rb") as f:
        return f.read()


def _set_crop(shape, graphic, fractions):
    w, h = _graphic_size(graphic)
    crop = uno.createUnoStruct("com.sun.star.text.GraphicCrop")
    crop.Left, crop.Top = int(round(fractions[0] * w)), int(round(fractions[1] * h))
    crop.Right, crop.Bottom = int(round(fractions[2] * w)), int(round(fractions[3] * h))
    shape.GraphicCrop = crop


def Yusk_Apply(pres="", slide="", shape="", params="", *rest):
    """Puts the edited picture in place of the shape's picture (or beside it); answers the new picture's
    pixel size, its crop (left, top, right, bottom fractions) and the number of the shape holding it."""
    try:
        doc, page, index, s = _find(pres, slide, shape)
    except Refusal as e:
        return "ERR|" + str(e)
    p = _parameters(params)
    try:
        size = int(p["bytes"]) if p.get("bytes", "").isdigit() else None
        data = _read_file(p["file"]) if "file" in p else _clipboard_picture(size)
    except OSError as e:
        return "ERR|The edited picture could not be read: %s." % e.strerror
    if not data:
        return "ERR|LibreOffice cannot change the picture: TALVORA's picture did not arrive."
    try:
        graphic = _graphic_of(data)
    except Exception:
        graphic = None
    if graphic is None:
        return "ERR|LibreOffice cannot change the picture: it could not read TALVORA's picture."
    mode = p.get("mode", "replace")
    fractions = (0.0, 0.0, 0.0, 0.0) if p.get("basis") == "shape" else _crop_fractions(s)
    if mode == "insert":
        target = doc.createInstance("com.sun.star.drawing.GraphicObjectShape")
        page.add(target)
        target.Graphic = graphic
        size, pos = s.Size, s.Position
        target.Size = size
        step = min(size.Width + 500, max(0, page.Width - size.Width - pos.X))
        pos.X += step
        target.Position = pos
        _set_crop(target, graphic, fractions)
        number = page.Count
    elif _is_picture(s):
        target = s
        size = s.Size
        s.Graphic = graphic
        _set_crop(s, graphic, fractions)
        w, h, rw, rh = (_number(p, k) for k in ("w", "h", "rw", "rh"))
        if p.get("keep") != "1" and w > 0 and h > 0 and rw > 0 and rh > 0 and (w != rw or h != rh):
            size.Width, size.Height = int(round(size.Width * w / rw)), int(round(size.Height * h / rh))
        s.Size = size
        number = index + 1
    else:
        from com.sun.star.drawing.FillStyle import BITMAP
        target = s
        s.FillStyle = BITMAP
        s.FillBitmap = graphic
        number = index + 1
    if "proj" in p and mode != "insert":
        _set_project(target, p["proj"])
    px = graphic.SizePixel
    return "OK|%d|%d|%s|%d" % (px.Width, px.Height, "|".join("%.6f" % f for f in fractions), number)


def _selected(doc):
    """The slide number and the shape number (both from 1) of the one shape selected in `doc`'s view."""
    controller = doc.CurrentController
    selection = controller.Selection if controller is not None else None
    shape = selection
    if selection is not None and selection.supportsService("com.sun.star.drawing.ShapeCollection"):
        if selection.Count != 1:
            raise Refusal("Select one picture on the slide to edit it in TALVORA.")
        shape = selection.getByIndex(0)
    if shape is None or not hasattr(shape, "supportsService") or not shape.supportsService("com.sun.star.drawing.Shape"):
        raise Refusal("Select a picture on the slide to edit it in TALVORA.")
    page = controller.CurrentPage
    for i in range(page.Count):
        if page.getByIndex(i) == shape:
            return page.Number, i + 1
    raise Refusal("Select a picture on the slide to edit it in TALVORA.")


def _tell(doc, sentence):
    """Shows a refusal in a message box on the document's window, when it has one."""
    try:
        window = doc.CurrentController.Frame.ContainerWindow
        from com.sun.star.awt.MessageBoxType import WARNINGBOX
        box = _service("com.sun.star.awt.Toolkit").createMessageBox(window, WARNINGBOX, 1, "TALVORA", sentence)
        box.execute()
    except Exception:
        pass


def Yusk_EditSelected(*args):
    """The add-in's entry, "Edit Picture in TALVORA": hands the selected picture of the current slide to
    TALVORA through its address (talvora://edit?pres=...&slide=...&shape=...), which the desktop opens
    with the application registered for it. Answers "OK|" and the address, or "ERR|" and the sentence
    also shown to the user."""
    doc = XSCRIPTCONTEXT.getDocument()
    if not _is_presentation(doc):
        return "ERR|Open a presentation in LibreOffice Impress and select a picture to edit it in TALVORA."
    try:
        slide, shape = _selected(doc)
    except Refusal as e:
        _tell(doc, str(e))
        return "ERR|" + str(e)
    address = "talvora://edit?" + urllib.parse.urlencode(
        (("pres", doc.getURL()), ("slide", str(slide)), ("shape", str(shape))), quote_via=urllib.parse.quote)
    from com.sun.star.system.SystemShellExecuteFlags import URIS_ONLY
    try:
        _service("com.sun.star.system.SystemShellExecute").execute(address, "", URIS_ONLY)
    except Exception as e:
        sentence = "TALVORA could not be started: %s" % (getattr(e, "Message", "") or e)
        _tell(doc, sentence)
        return "ERR|" + sentence
    return "OK|" + address


g_exportedScripts = (Yusk_Version, Yusk_Echo, Yusk_Grab, Yusk_Apply, Yusk_EditSelected)
