"""The noisy grouped ray-caster camera: the grouped camera with the noisy-camera behaviour."""

from __future__ import annotations

from orvo_engine_isaacsim.sensors.grainyeye.grainyeye import GrainyeyeMixin
from orvo_engine_isaacsim.sensors.grouped_ray_caster import GroupedRayCasterCamera

__all__ = ["Grainyclusterscan"]


class Grainyclusterscan(GrainyeyeMixin, GroupedRayCasterCamera):
    """Grouped ray-caster camera publishing '<output>_noised' and '<output>_history' outputs. Each hook runs
    the camera's own hook, then the noise pipeline, then the histories."""

    cfg: "GrainyclusterscanCfg"  # noqa: F821 (declared only)

    def _initialize_impl(self) -> None:
        super()._initialize_impl()
        self.build_noise_pipeline()
        self.build_history_buffers()

    def reset(self, env_ids=None) -> None:
        self._check_env_ids(env_ids)  # refused before the camera's own reset changes a row
        super().reset(env_ids)
        self.reset_noise_pipeline(env_ids)
        self.reset_history_buffers(env_ids)

    def _update_buffers_impl(self, env_ids) -> None:
        super()._update_buffers_impl(env_ids)
        self.apply_noise_pipeline_to_all_data_types(env_ids)
        self.update_history_buffers(env_ids)
