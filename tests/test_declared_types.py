"""The declared parameter and result types of the managers, the delayed action and the environment class.

Each operation's types come from its one declaration: `inspect.signature` shows them and
`__annotations__` holds the same objects.
"""
from __future__ import annotations

import inspect

import pytest


def _member(module, path):
    def find():
        import importlib

        obj = importlib.import_module(f"orvo_engine_isaacsim.{module}")
        *owners, name = path.split(".")
        for owner in owners:
            obj = getattr(obj, owner)
        raw = vars(obj)[name] if inspect.isclass(obj) else getattr(obj, name)
        if isinstance(raw, property):
            return raw.fget
        return raw.__func__ if isinstance(raw, classmethod) else raw

    return find


def _made(name):
    def find():
        from isaaclab.envs import ManagerBasedRLEnv
        from orvo_engine_isaacsim.env import QuillonManagerBasedRLEnv

        raw = vars(QuillonManagerBasedRLEnv.wrap(ManagerBasedRLEnv))[name]
        return raw.fget if isinstance(raw, property) else raw

    return find


SEQ = "collections.abc.Sequence[int]"
LOG = "dict[str, float | torch.Tensor]"
LIVE = "list[tuple[str, list[float]]]"

CASES = {
    # multi-group reward manager
    "MultiPayoffdesk.__init__": (_member("payoffdesk", "MultiPayoffdesk.__init__"),
                                 "(self, cfg: 'MultiRewardCfg', env: 'ManagerBasedRLEnv')"),
    "MultiPayoffdesk.compute": (_member("payoffdesk", "MultiPayoffdesk.compute"),
                                "(self, dt: float) -> dict[str, torch.Tensor]"),
    "MultiPayoffdesk.num_rewards": (_member("payoffdesk", "MultiPayoffdesk.num_rewards"), "(self) -> int"),
    "MultiPayoffdesk.active_terms": (_member("payoffdesk", "MultiPayoffdesk.active_terms"),
                                     "(self) -> dict[str, list[str]]"),
    "MultiPayoffdesk.reset": (_member("payoffdesk", "MultiPayoffdesk.reset"),
                              f"(self, env_ids: {SEQ} | torch.Tensor | None = None) -> dict[str, torch.Tensor]"),
    "MultiPayoffdesk.get_term_cfg": (
        _member("payoffdesk", "MultiPayoffdesk.get_term_cfg"),
        "(self, term_name: str, group_name: str | None = None) -> isaaclab.managers.manager_term_cfg.RewardTermCfg"),
    "MultiPayoffdesk.__str__": (_member("payoffdesk", "MultiPayoffdesk.__str__"), "(self) -> str"),
    "MultiPayoffdesk.get_active_iterable_terms": (_member("payoffdesk", "MultiPayoffdesk.get_active_iterable_terms"),
                                                  f"(self, env_idx: int) -> {LIVE}"),
    # monitor term base and monitor manager
    "MonitorTerm.__init__": (_member("watchboard", "MonitorTerm.__init__"),
                             "(self, cfg: 'MonitorTermCfg', env: 'ManagerBasedRLEnv')"),
    "MonitorTerm.update": (_member("watchboard", "MonitorTerm.update"), "(self, *args, **kwargs) -> None"),
    "MonitorTerm.reset_idx": (_member("watchboard", "MonitorTerm.reset_idx"),
                              f"(self, env_ids: {SEQ} | slice) -> None"),
    "MonitorTerm.get_log": (_member("watchboard", "MonitorTerm.get_log"),
                            "(self, is_episode: bool = False) -> dict[str, float]"),
    "Watchboard.__init__": (_member("watchboard", "Watchboard.__init__"), "(self, cfg, env: 'ManagerBasedRLEnv')"),
    "Watchboard.update": (_member("watchboard", "Watchboard.update"), f"(self, *args, dt: float, **kwargs) -> {LOG}"),
    "Watchboard.reset": (_member("watchboard", "Watchboard.reset"),
                         f"(self, env_ids: {SEQ}, is_episode: bool = False) -> {LOG}"),
    "Watchboard.active_terms": (_member("watchboard", "Watchboard.active_terms"),
                                "(self) -> dict[str, orvo_engine_isaacsim.watchboard.MonitorTerm]"),
    "Watchboard.has_debug_vis_implementation": (_member("watchboard", "Watchboard.has_debug_vis_implementation"),
                                                "(self) -> bool"),
    "Watchboard.get_active_iterable_terms": (_member("watchboard", "Watchboard.get_active_iterable_terms"),
                                             f"(self, env_idx: int) -> {LIVE}"),
    "Watchboard.__str__": (_member("watchboard", "Watchboard.__str__"), "(self) -> str"),
    "Watchboard.snapshot_state": (_member("watchboard", "Watchboard.snapshot_state"),
                                  "(self) -> dict[str, dict[str, torch.Tensor | bool | int | float]]"),
    "Watchboard.restore_state": (_member("watchboard", "Watchboard.restore_state"),
                                 "(self, state: collections.abc.Mapping) -> None"),
    "build_monitor_cfg": (
        _member("watchboard", "build_monitor_cfg"),
        "(entries: collections.abc.Mapping, ctx: 'IsaacSimCompileCtx') "
        "-> dict[str, orvo_engine_isaacsim.watchboard.MonitorTermCfg]"),
    # randomly delayed joint-position action
    "RandomlyDelayedJointPositionAction.__init__": (
        _member("actions", "RandomlyDelayedJointPositionAction.__init__"),
        "(self, cfg: orvo_engine_isaacsim.actions.RandomlyDelayedJointPositionActionCfg, env: 'ManagerBasedEnv')"),
    "RandomlyDelayedJointPositionAction.reset": (
        _member("actions", "RandomlyDelayedJointPositionAction.reset"),
        f"(self, env_ids: {SEQ} | torch.Tensor | None = None) -> None"),
    # environment class factory and the class it makes
    "QuillonManagerBasedRLEnv.wrap": (_member("env", "QuillonManagerBasedRLEnv.wrap"),
                                      "(cls, base_cls: type) -> type"),
    "_Env.num_rewards": (_made("num_rewards"), "(self) -> int"),
    "_Env._reset_idx": (_made("_reset_idx"), f"(self, env_ids: {SEQ}) -> None"),
    "_Env.step": (_made("step"), "(self, action)"),
}


@pytest.mark.parametrize("find, expected", list(CASES.values()), ids=list(CASES))
def test_declared_types_are_visible_and_held_once(find, expected):
    fn = find()
    sig = inspect.signature(fn)
    assert str(sig) == expected
    held = {p.name: p.annotation for p in sig.parameters.values() if p.annotation is not p.empty}
    if sig.return_annotation is not sig.empty:
        held["return"] = sig.return_annotation
    assert fn.__annotations__ == held
