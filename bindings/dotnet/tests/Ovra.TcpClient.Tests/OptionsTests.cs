// The surface's argument checks and texts; no server needed.
using System;
using System.Text;
using Xunit;

namespace Ovra.TcpClient.Tests
{
    public sealed class OptionsTests
    {
        private static readonly Endpoint[] Good = {new Endpoint(1, "127.0.0.1", 9, ClientTests.Token)};

        private static ClientOptions With(string option, uint value)
        {
            var options = new ClientOptions();
            typeof(ClientOptions).GetProperty(option)!.SetValue(
                options, option == nameof(ClientOptions.QueueFullPolicy) ? (object)(QueueFullPolicy)value : value);
            return options;
        }

        [Theory]
        [InlineData(nameof(ClientOptions.QueueCapacityMessages), 0u)]
        [InlineData(nameof(ClientOptions.QueueCapacityMessages), 1048577u)]
        [InlineData(nameof(ClientOptions.QueueFullPolicy), 3u)]
        [InlineData(nameof(ClientOptions.QueueFullPolicy), 7u)]
        [InlineData(nameof(ClientOptions.ReceiveChunkBytes), 1u)]
        [InlineData(nameof(ClientOptions.ReceiveChunkBytes), 4095u)]
        [InlineData(nameof(ClientOptions.ReceiveChunkBytes), 4194305u)]
        [InlineData(nameof(ClientOptions.SocketReceiveBufferBytes), 0u)]
        [InlineData(nameof(ClientOptions.SocketReceiveBufferBytes), 2147483648u)]
        [InlineData(nameof(ClientOptions.ConnectTimeoutMs), 0u)]
        [InlineData(nameof(ClientOptions.TokenSendTimeoutMs), 0u)]
        [InlineData(nameof(ClientOptions.PollIntervalMs), 0u)]
        [InlineData(nameof(ClientOptions.PollIntervalMs), 2147483648u)]
        [InlineData(nameof(ClientOptions.ReconnectInitialDelayMs), 0u)]
        [InlineData(nameof(ClientOptions.ReconnectMaxDelayMs), 99u)]
        [InlineData(nameof(ClientOptions.StableConnectionMs), 2147483648u)]
        [InlineData(nameof(ClientOptions.KeepaliveTimeMs), 0u)]
        [InlineData(nameof(ClientOptions.KeepaliveTimeMs), 86400001u)]
        [InlineData(nameof(ClientOptions.KeepaliveIntervalMs), 0u)]
        [InlineData(nameof(ClientOptions.KeepaliveProbeCount), 0u)]
        [InlineData(nameof(ClientOptions.KeepaliveProbeCount), 256u)]
        public void AnOptionOutOfItsRangeThrowsArgumentOutOfRangeNamingIt(string option, uint value)
        {
            ClientOptions options = With(option, value);
            // ReconnectMaxDelayMs is checked against ReconnectInitialDelayMs (100 by default).
            var error = Assert.Throws<ArgumentOutOfRangeException>(() => new Client(Good, options).Dispose());
            Assert.Equal(option, error.ParamName);
            Assert.Contains(option, error.Message);
        }

        [Theory]
        [InlineData(nameof(ClientOptions.QueueCapacityMessages), 1u)]
        [InlineData(nameof(ClientOptions.QueueCapacityMessages), 1048576u)]
        [InlineData(nameof(ClientOptions.QueueFullPolicy), 2u)]
        [InlineData(nameof(ClientOptions.ReceiveChunkBytes), 4096u)]
        [InlineData(nameof(ClientOptions.ReceiveChunkBytes), 4194304u)]
        [InlineData(nameof(ClientOptions.SocketReceiveBufferBytes), 2147483647u)]
        [InlineData(nameof(ClientOptions.ReconnectMaxDelayMs), 100u)]
        [InlineData(nameof(ClientOptions.StableConnectionMs), 0u)]
        [InlineData(nameof(ClientOptions.KeepaliveTimeMs), 86400000u)]
        [InlineData(nameof(ClientOptions.KeepaliveProbeCount), 255u)]
        public void TheEdgesOfEachRangeAreAccepted(string option, uint value)
        {
            new Client(Good, With(option, value)).Dispose();
        }

        [Fact]
        public void EndpointToStringShowsIdHostAndPortButNeverTheToken()
        {
            byte[] token = Encoding.ASCII.GetBytes("s3cr3t-t0ken");
            var endpoint = new Endpoint(42, "example.invalid", 9001, token);
            string text = endpoint.ToString();
            Assert.Equal("Endpoint 42 (example.invalid:9001)", text);
            Assert.DoesNotContain("s3cr3t", text);
            Assert.DoesNotContain(Convert.ToBase64String(token), text);
            Assert.DoesNotContain(BitConverter.ToString(token), text);
        }

        [Fact]
        public void OvraExceptionHasTheStandardConstructors()
        {
            var inner = new InvalidOperationException("inner");
            Assert.Equal(Result.SystemError, new OvraException().Code);
            Assert.False(string.IsNullOrEmpty(new OvraException().Message));
            var withMessage = new OvraException("text");
            Assert.Equal("text", withMessage.Message);
            Assert.Equal(Result.SystemError, withMessage.Code);
            var wrapped = new OvraException("outer", inner);
            Assert.Same(inner, wrapped.InnerException);
            Assert.Equal("outer", wrapped.Message);
            Assert.Equal(Client.ResultString((int)Result.SystemError), wrapped.Text);
            var coded = new OvraException(Result.InvalidArgument, "Start");
            Assert.Equal(Result.InvalidArgument, coded.Code);
            Assert.Equal("invalid argument", coded.Text);
            Assert.Equal("Start: invalid argument (-1)", coded.Message);
        }
    }
}
