import pytest


@pytest.fixture(scope="session")
def chain_model():
    """The synthetic model of examples/model.py, built once per session."""
    from examples import model

    return model.build_model()
