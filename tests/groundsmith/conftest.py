from tests.fixtures.terrain_plugin import fake_phantomwall, registered  # noqa: F401 (fixtures)
