"""Helpers of the kavil_annex.error tests."""
from kavil_annex import error


def breaker_config(**fields):
    cfg = error.CircuitBreakerConfig()
    for k, v in fields.items():
        setattr(cfg, k, v)
    return cfg
