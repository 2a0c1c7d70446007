// The HTTP engine lives here; it builds on Boost.Beast through qvhub_asio.
