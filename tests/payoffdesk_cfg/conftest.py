from tests.payoffdesk.conftest import cfgs, env, pd  # noqa: F401 (fixtures)
