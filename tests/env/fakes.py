"""Fakes of the managers the environment class installs, placed in sys.modules, and of the framework's
observation bridges and lifecycle object. Every fake appends what it is asked into one shared call log."""
from __future__ import annotations

import sys
import types

MODULES = ("orvo_engine_isaacsim.payoffdesk", "orvo_engine_isaacsim.payoffdesk_cfg", "orvo_engine_isaacsim.watchboard")


class Calls(list):
    def names(self) -> list[str]:
        return [c[0] for c in self]


def install_fake_managers(monkeypatch, calls: Calls) -> types.SimpleNamespace:
    """Fake `payoffdesk`, `payoffdesk_cfg` and `watchboard` modules; returns their classes."""

    class MultiRewardCfg:
        """Each attribute set on an instance is one reward group."""

    class DummyRewardCfg:
        """Empty: the platform builds a reward manager without terms from it."""

    class MultiPayoffdesk:
        def __init__(self, cfg, env):
            calls.append(("MultiPayoffdesk", cfg, env))
            import torch

            self.cfg, self._env = cfg, env
            self.groups = list(vars(cfg))
            # like the real manager: one mapping, bound at construction, that compute returns
            self._reward_buf = {group: torch.zeros(env.num_envs) for group in self.groups}

        @property
        def num_rewards(self):
            return len(self.groups)

        def compute(self, dt):
            return self._reward_buf

        def reset(self, env_ids=None):
            return {}

        def __str__(self):
            return "<fake reward groups>"

    class Watchboard:
        def __init__(self, cfg, env):
            calls.append(("Watchboard", cfg, env))
            self.cfg, self._env = cfg, env
            self.updates = 0

        def update(self, *, dt):
            self.updates += 1
            calls.append(("watchboard.update", dt))
            return {"Step_Monitor/fake_dt": dt, "Step_Monitor/fake_updates": self.updates}

        def reset(self, env_ids, is_episode=False):
            calls.append(("watchboard.reset", env_ids, is_episode))
            return {"Episode_Monitor/fake_resets": len(env_ids)}

        def get_active_iterable_terms(self, env_idx):
            return []

        def __str__(self):
            return "<fake monitors>"

    fakes = types.SimpleNamespace(MultiRewardCfg=MultiRewardCfg, DummyRewardCfg=DummyRewardCfg,
                                  MultiPayoffdesk=MultiPayoffdesk, Watchboard=Watchboard)
    contents = {
        "orvo_engine_isaacsim.payoffdesk": {"MultiPayoffdesk": MultiPayoffdesk},
        "orvo_engine_isaacsim.payoffdesk_cfg": {"MultiRewardCfg": MultiRewardCfg, "DummyRewardCfg": DummyRewardCfg},
        "orvo_engine_isaacsim.watchboard": {"Watchboard": Watchboard},
    }
    for name, members in contents.items():
        module = types.ModuleType(name)
        module.__dict__.update(members)
        monkeypatch.setitem(sys.modules, name, module)
    return fakes


def install_fake_bridges(monkeypatch, calls: Calls, *, begin_error: BaseException | None = None) -> None:
    """Record the three observation bridges (patched where `wrap` imports them from)."""
    import orvo_engine.bridge.observation_history as history
    import orvo_engine.bridge.terminal_observation as terminal

    def begin_terminal_step(env):
        calls.append(("begin_terminal_step", env))
        if begin_error is not None:
            raise begin_error
        env._terminal_observation_step = True

    def capture_terminal_observations(env, env_ids):
        calls.append(("capture_terminal_observations", env, env_ids))

    def clear_observation_histories_on_reset(env, env_ids):
        calls.append(("clear_observation_histories_on_reset", env, env_ids))

    monkeypatch.setattr(terminal, "begin_terminal_step", begin_terminal_step)
    monkeypatch.setattr(terminal, "capture_terminal_observations", capture_terminal_observations)
    monkeypatch.setattr(history, "clear_observation_histories_on_reset", clear_observation_histories_on_reset)


class FakeLifecycle:
    """Records each call with the environment's terminal-observation flag at that moment."""

    def __init__(self, calls: Calls, env=None, *, fail: dict[str, BaseException] | None = None):
        self.calls, self.env, self.fail = calls, env, dict(fail or {})

    def _record(self, name, *args):
        flag = getattr(self.env, "_terminal_observation_step", "unset")
        self.calls.append((name, *args, flag) if args else (name, flag))
        if name in self.fail:
            raise self.fail[name]

    def before_step(self):
        self._record("before_step")

    def after_step(self):
        self._record("after_step")

    def cancel_step(self):
        self._record("cancel_step")

    def on_reset(self, env_ids):
        self._record("on_reset", env_ids)


class FakeBase:
    """A minimal platform environment: `step` may reset some environments, fail, or return a value."""

    step_dt = 0.02
    num_envs, device = 4, "cpu"

    def __init__(self, calls: Calls, *, step_result=None, step_error: BaseException | None = None,
                 reset_inside=None, reset_error: BaseException | None = None, reset_log=None, on_step=None):
        self.calls = calls
        self.extras = {}
        self.step_result = object() if step_result is None else step_result
        self.step_error, self.reset_error = step_error, reset_error
        self.reset_inside, self.reset_log, self.on_step = reset_inside, reset_log, on_step

    def step(self, action):
        self.calls.append(("base.step", action))
        if self.on_step is not None:
            self.on_step(self)
        if self.reset_inside is not None:
            self._reset_idx(self.reset_inside)
        if self.step_error is not None:
            raise self.step_error
        return self.step_result

    def _reset_idx(self, env_ids):
        self.calls.append(("base._reset_idx", env_ids))
        if self.reset_error is not None:
            raise self.reset_error
        if self.reset_log is not None:
            self.extras["log"] = dict(self.reset_log)  # the platform starts a fresh log mapping
