"""Application launcher of the stand-in platform: parses the usual launch options and boots nothing."""

from __future__ import annotations

import argparse

__all__ = ["AppLauncher"]


class _StandInApp:
    """What the launcher hands back as the running application: it only knows whether it was closed."""

    def __init__(self) -> None:
        self.closed = False

    def is_running(self) -> bool:
        return not self.closed

    def update(self) -> None:
        pass

    def close(self) -> None:
        self.closed = True


class AppLauncher:
    """Boots the (stand-in) simulator application from parsed launch options."""

    @staticmethod
    def add_app_launcher_args(parser: argparse.ArgumentParser) -> None:
        group = parser.add_argument_group("app_launcher arguments")
        group.add_argument("--headless", action="store_true", default=False, help="Run without a window.")
        group.add_argument("--livestream", type=int, default=-1, choices={-1, 0, 1, 2}, help="Streaming mode.")
        group.add_argument("--enable_cameras", action="store_true", default=False, help="Enable camera sensors.")
        group.add_argument("--device", type=str, default="cpu", help="Simulation device, e.g. cpu or cuda:0.")
        group.add_argument("--verbose", action="store_true", default=False, help="Verbose application log.")
        group.add_argument("--experience", type=str, default="", help="Application experience file.")

    def __init__(self, launcher_args=None, **kwargs) -> None:
        if launcher_args is None:
            options = {}
        elif isinstance(launcher_args, argparse.Namespace):
            options = dict(vars(launcher_args))
        elif isinstance(launcher_args, dict):
            options = dict(launcher_args)
        else:
            raise TypeError(f"AppLauncher expects an argparse.Namespace or a dict, got {type(launcher_args).__name__}.")
        options.update(kwargs)
        livestream = options.get("livestream", -1)
        if livestream not in (-1, 0, 1, 2):
            raise ValueError(f"Invalid livestream mode {livestream!r}: expected -1, 0, 1 or 2.")
        self.headless = bool(options.get("headless", False)) or livestream in (1, 2)
        self.device = str(options.get("device", "cpu"))
        self.options = options
        self.app = _StandInApp()
