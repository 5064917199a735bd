# The TALVORA add-in for LibreOffice: macros the application calls through its office runner. Every
# macro takes texts and answers one text, "OK|" and fields or "ERR|" and a sentence.
ADDIN_VERSION = "dev"


def Yusk_Version(*args):
    return "OK|" + ADDIN_VERSION


def Yusk_Echo(*args):
    """Answers its arguments as it received them, for checking the connection."""
    return "OK|" + "|".join(args)


g_exportedScripts = (Yusk_Version, Yusk_Echo)
