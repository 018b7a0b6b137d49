// The tests share the sample server's ports, the static switch Batching.Disabled
// and a loaded machine's two cores: they run one at a time.
[assembly: Xunit.CollectionBehavior(DisableTestParallelization = true)]
