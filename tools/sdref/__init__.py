"""PyTorch reference implementations of the engine's networks, written from the published architectures."""
