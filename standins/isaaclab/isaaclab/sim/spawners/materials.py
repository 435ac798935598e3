"""Physics and visual materials, authored as ``UsdShade.Material`` prims.

The stand-in reads no material file: an MDL material records its module path on its shader
("info:mdl:sourceAsset") without opening it, as the renderer would resolve it only when drawing.
"""

from __future__ import annotations

from collections.abc import Callable

from pxr import Gf, Sdf, UsdPhysics, UsdShade

from isaaclab.utils import MISSING, configclass

from ..utils import clone, define_xform_path, get_current_stage

__all__ = ["MdlFileCfg", "PreviewSurfaceCfg", "RigidBodyMaterialCfg", "spawn_from_mdl_file",
           "spawn_preview_surface", "spawn_rigid_body_material"]

_COMBINE_MODES = ("average", "min", "multiply", "max")


def _define_material(prim_path: str):
    stage = get_current_stage()
    parent = prim_path.rpartition("/")[0]
    if parent:
        define_xform_path(stage, parent)
    existing = stage.GetPrimAtPath(prim_path)
    if existing.IsValid() and not existing.IsA(UsdShade.Material):
        raise RuntimeError(f"A prim of type {existing.GetTypeName()!r} already exists at {prim_path!r}; "
                           "a material cannot be spawned there.")
    return UsdShade.Material.Define(stage, prim_path)


@clone
def spawn_rigid_body_material(prim_path: str, cfg: "RigidBodyMaterialCfg", translation=None, orientation=None):
    """Define a physics material (friction, restitution, combine modes) at ``prim_path``."""
    for field in ("friction_combine_mode", "restitution_combine_mode"):
        mode = getattr(cfg, field)
        if mode not in _COMBINE_MODES:
            raise ValueError(f"{field} must be one of {list(_COMBINE_MODES)}, got {mode!r}.")
    material = _define_material(prim_path)
    prim = material.GetPrim()
    api = UsdPhysics.MaterialAPI.Apply(prim)
    api.CreateStaticFrictionAttr().Set(float(cfg.static_friction))
    api.CreateDynamicFrictionAttr().Set(float(cfg.dynamic_friction))
    api.CreateRestitutionAttr().Set(float(cfg.restitution))
    for field in ("friction_combine_mode", "restitution_combine_mode"):
        name = "physxMaterial:" + ("frictionCombineMode" if field.startswith("friction") else "restitutionCombineMode")
        prim.CreateAttribute(name, Sdf.ValueTypeNames.Token).Set(getattr(cfg, field))
    prim.CreateAttribute("physxMaterial:improvePatchFriction", Sdf.ValueTypeNames.Bool).Set(
        bool(cfg.improve_patch_friction))
    for field, name in (("compliant_contact_stiffness", "compliantContactStiffness"),
                        ("compliant_contact_damping", "compliantContactDamping")):
        prim.CreateAttribute(f"physxMaterial:{name}", Sdf.ValueTypeNames.Float).Set(float(getattr(cfg, field)))
    return prim


@configclass
class RigidBodyMaterialCfg:
    """Surface material of rigid bodies (friction and restitution)."""

    func: Callable = spawn_rigid_body_material
    static_friction: float = 0.5
    dynamic_friction: float = 0.5
    restitution: float = 0.0
    improve_patch_friction: bool = True
    friction_combine_mode: str = "average"
    restitution_combine_mode: str = "average"
    compliant_contact_stiffness: float = 0.0
    compliant_contact_damping: float = 0.0


@clone
def spawn_from_mdl_file(prim_path: str, cfg: "MdlFileCfg", translation=None, orientation=None):
    """Define a material whose shader names the MDL module ``cfg.mdl_path``."""
    if not isinstance(cfg.mdl_path, str) or not cfg.mdl_path:
        raise ValueError(f"MdlFileCfg needs an mdl_path text, got {cfg.mdl_path!r}.")
    material = _define_material(prim_path)
    shader = UsdShade.Shader.Define(material.GetPrim().GetStage(), f"{prim_path}/Shader")
    shader.SetSourceAsset(Sdf.AssetPath(cfg.mdl_path), "mdl")
    sub_identifier = cfg.mdl_path.replace("\\", "/").rpartition("/")[2].rpartition(".")[0]
    shader.SetSourceAssetSubIdentifier(sub_identifier, "mdl")
    if cfg.project_uvw is not None:
        shader.CreateInput("project_uvw", Sdf.ValueTypeNames.Bool).Set(bool(cfg.project_uvw))
    if cfg.albedo_brightness is not None:
        shader.CreateInput("albedo_brightness", Sdf.ValueTypeNames.Float).Set(float(cfg.albedo_brightness))
    if cfg.texture_scale is not None:
        scale = [float(v) for v in cfg.texture_scale]
        if len(scale) != 2:
            raise ValueError(f"texture_scale needs 2 values, got {len(scale)}.")
        shader.CreateInput("texture_scale", Sdf.ValueTypeNames.Float2).Set(Gf.Vec2f(*scale))
    material.CreateSurfaceOutput("mdl").ConnectToSource(shader.ConnectableAPI(), "out")
    return material.GetPrim()


@configclass
class MdlFileCfg:
    func: Callable = spawn_from_mdl_file
    mdl_path: str = MISSING
    project_uvw: bool | None = None
    albedo_brightness: float | None = None
    texture_scale: tuple | None = None


@clone
def spawn_preview_surface(prim_path: str, cfg: "PreviewSurfaceCfg", translation=None, orientation=None):
    """Define a material with a ``UsdPreviewSurface`` shader."""
    material = _define_material(prim_path)
    shader = UsdShade.Shader.Define(material.GetPrim().GetStage(), f"{prim_path}/Shader")
    shader.CreateIdAttr("UsdPreviewSurface")
    for name, value in (("diffuseColor", cfg.diffuse_color), ("emissiveColor", cfg.emissive_color)):
        color = [float(v) for v in value]
        if len(color) != 3:
            raise ValueError(f"{name} needs 3 values, got {len(color)}.")
        shader.CreateInput(name, Sdf.ValueTypeNames.Color3f).Set(Gf.Vec3f(*color))
    for name, value in (("roughness", cfg.roughness), ("metallic", cfg.metallic), ("opacity", cfg.opacity)):
        value = float(value)
        if not 0.0 <= value <= 1.0:
            raise ValueError(f"{name} must lie in [0, 1], got {value!r}.")
        shader.CreateInput(name, Sdf.ValueTypeNames.Float).Set(value)
    material.CreateSurfaceOutput().ConnectToSource(shader.ConnectableAPI(), "surface")
    return material.GetPrim()


@configclass
class PreviewSurfaceCfg:
    func: Callable = spawn_preview_surface
    diffuse_color: tuple = (0.18, 0.18, 0.18)
    emissive_color: tuple = (0.0, 0.0, 0.0)
    roughness: float = 0.5
    metallic: float = 0.0
    opacity: float = 1.0


def bind_material(prim, material_prim, purpose: str | None = None, stronger: bool = False) -> None:
    """Bind ``material_prim`` to ``prim`` (all purposes when ``purpose`` is None)."""
    api = UsdShade.MaterialBindingAPI.Apply(prim)
    strength = UsdShade.Tokens.strongerThanDescendants if stronger else UsdShade.Tokens.weakerThanDescendants
    api.Bind(UsdShade.Material(material_prim), bindingStrength=strength,
             materialPurpose=UsdShade.Tokens.allPurpose if purpose is None else purpose)
