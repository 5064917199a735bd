"""The tiny-autoencoder configurations the tests use, by name: the reference module for each."""
from sdref.tae import TAEHV, TAESD

CONFIGS = {
    "taesd": lambda: TAESD(4),
    "taesd_flux2": lambda: TAESD(32, packed=True),
    "taehv": lambda: TAEHV(16, 1),
    "taehv_ti2v": lambda: TAEHV(48, 2),
    "taehv_ltx": lambda: TAEHV(128, 4, (True, True, True), (True, True, True)),
    "taehv_minimax": lambda: TAEHV(24, 2),
    "taehv_wide": lambda: TAEHV(16, 1, wide=True),
}
